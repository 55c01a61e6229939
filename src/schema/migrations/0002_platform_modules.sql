-- API tokens, host firewall, root keys, scheduled tasks, notifications and
-- their destinations, mail relay, ban overrides, login history, backups.

CREATE TABLE IF NOT EXISTS api_tokens (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(100) NOT NULL UNIQUE,
  token_hash CHAR(64) NOT NULL UNIQUE,
  scope TEXT NOT NULL,
  expired_at DATETIME NULL,
  last_used_at DATETIME NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS firewall_ports (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(50) NOT NULL UNIQUE,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS firewall_ips (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  ip VARCHAR(45) NOT NULL UNIQUE,
  action ENUM('allow','deny') NOT NULL,
  note VARCHAR(255) NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS ssh_keys (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(50) NOT NULL UNIQUE,
  public_key TEXT NOT NULL,
  fingerprint VARCHAR(100) NOT NULL UNIQUE,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS panel_cron (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(50) NOT NULL UNIQUE,
  schedule VARCHAR(100) NOT NULL,
  command VARCHAR(500) NOT NULL,
  state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS notifications (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  panel ENUM('admin','user') NOT NULL,
  username VARCHAR(50) NOT NULL,
  type VARCHAR(50) NOT NULL,
  severity ENUM('info','warning','danger') NOT NULL DEFAULT 'info',
  params TEXT NULL,
  link VARCHAR(255) NULL,
  read_at DATETIME NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_notif_inbox (panel, username, read_at, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS webhooks (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(100) NOT NULL UNIQUE,
  event_types TEXT NOT NULL,
  email VARCHAR(255) NULL,
  url VARCHAR(2000) NULL,
  http_method ENUM('GET','POST') NOT NULL DEFAULT 'POST',
  header1_key VARCHAR(100) NULL,
  header1_value VARCHAR(1000) NULL,
  header2_key VARCHAR(100) NULL,
  header2_value VARCHAR(1000) NULL,
  state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS webhook_deliveries (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  webhook_id VARCHAR(36) NOT NULL,
  channel ENUM('http','email') NOT NULL,
  event_type VARCHAR(50) NOT NULL,
  payload TEXT NOT NULL,
  status ENUM('pending','delivered','failed') NOT NULL DEFAULT 'pending',
  attempts INT NOT NULL DEFAULT 0,
  next_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_error VARCHAR(500) NULL,
  response_code INT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_delivery_due (status, next_attempt_at),
  CONSTRAINT fk_delivery_webhook FOREIGN KEY (webhook_id) REFERENCES webhooks (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS smtp_settings (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  host VARCHAR(253) NOT NULL,
  port INT NOT NULL,
  encryption ENUM('none','starttls','tls') NOT NULL DEFAULT 'starttls',
  username VARCHAR(255) NULL,
  password VARCHAR(500) NULL,
  from_address VARCHAR(255) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS ipban_overrides (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  jail VARCHAR(50) NOT NULL UNIQUE,
  maxretry INT NULL,
  findtime INT NULL,
  bantime INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS login_history (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  panel ENUM('admin','user') NOT NULL,
  username VARCHAR(50) NOT NULL,
  ip VARCHAR(45) NOT NULL,
  country_code CHAR(2) NULL,
  country_name TEXT NULL,
  user_agent VARCHAR(255) NULL,
  session_id VARCHAR(128) NOT NULL,
  revoked_at DATETIME NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_login_user (panel, username, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS backup_settings (
  id TINYINT NOT NULL PRIMARY KEY,
  daily INT NOT NULL,
  weekly INT NOT NULL,
  monthly INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Every default scheduled task ever created here, so that an upgrade adds
-- only new defaults and never revives one that was deleted.
CREATE TABLE IF NOT EXISTS panel_cron_seeded (
  name VARCHAR(50) NOT NULL PRIMARY KEY,
  seeded_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
