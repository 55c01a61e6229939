-- Operators of customer accounts with their keys and devices. Their
-- sessions and tokens carry the longer names "<account>-<operator>" and
-- "<account>.<device>".

CREATE TABLE IF NOT EXISTS account_operators (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  account_id VARCHAR(36) NOT NULL,
  name VARCHAR(32) NOT NULL,
  username VARCHAR(70) NOT NULL UNIQUE,
  state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  totp VARCHAR(255) NULL,
  totp_failures INT NOT NULL DEFAULT 0,
  totp_locked_until DATETIME NULL,
  totp_last_step BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE KEY uq_account_operators_name (account_id, name),
  CONSTRAINT fk_account_operators_account FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS account_operator_keys (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  operator_id VARCHAR(36) NOT NULL,
  name VARCHAR(50) NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint VARCHAR(80) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME NULL,
  UNIQUE KEY uq_account_operator_keys_name (operator_id, name),
  UNIQUE KEY uq_account_operator_keys_fp (fingerprint),
  CONSTRAINT fk_account_operator_keys_operator FOREIGN KEY (operator_id) REFERENCES account_operators (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS account_operator_servers (
  operator_id VARCHAR(36) NOT NULL,
  server_id VARCHAR(36) NOT NULL,
  PRIMARY KEY (operator_id, server_id),
  CONSTRAINT fk_account_operator_servers_operator FOREIGN KEY (operator_id) REFERENCES account_operators (id) ON DELETE CASCADE,
  CONSTRAINT fk_account_operator_servers_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

ALTER TABLE bastion_sessions
  MODIFY username VARCHAR(70) NOT NULL,
  MODIFY server_name VARCHAR(80) NOT NULL;

ALTER TABLE terminal_tokens
  MODIFY username VARCHAR(70) NOT NULL,
  MODIFY server_name VARCHAR(80) NOT NULL;
