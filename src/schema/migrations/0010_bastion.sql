-- Operators' SSH keys for the bastion and its recorded sessions.

CREATE TABLE IF NOT EXISTS operator_keys (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  user_id VARCHAR(36) NOT NULL,
  name VARCHAR(50) NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint VARCHAR(80) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME NULL,
  UNIQUE KEY uq_operator_keys_fp (fingerprint),
  UNIQUE KEY uq_operator_keys_name (user_id, name),
  CONSTRAINT fk_operator_keys_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS bastion_sessions (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  username VARCHAR(50) NOT NULL,
  server_name VARCHAR(40) NOT NULL,
  ip VARCHAR(45) NOT NULL DEFAULT '',
  via ENUM('ssh','web') NOT NULL DEFAULT 'ssh',
  started_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ended_at DATETIME NULL,
  bytes BIGINT NOT NULL DEFAULT 0,
  end_reason VARCHAR(60) NOT NULL DEFAULT '',
  INDEX idx_bastion_started (started_at),
  INDEX idx_bastion_user (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
