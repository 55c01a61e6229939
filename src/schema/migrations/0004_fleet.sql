-- Managed servers, their tags and their metric points.

CREATE TABLE IF NOT EXISTS servers (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  name VARCHAR(40) NOT NULL UNIQUE,
  enrol_hash CHAR(64) NULL,
  enrol_expires_at DATETIME NULL,
  token_hash CHAR(64) NULL,
  hostname VARCHAR(255) NOT NULL DEFAULT '',
  os VARCHAR(100) NOT NULL DEFAULT '',
  kernel VARCHAR(100) NOT NULL DEFAULT '',
  product VARCHAR(30) NOT NULL DEFAULT '',
  agent_version VARCHAR(30) NOT NULL DEFAULT '',
  ip VARCHAR(45) NOT NULL DEFAULT '',
  enrolled_at DATETIME NULL,
  last_seen_at DATETIME NULL,
  load1 FLOAT NULL,
  cpu_count SMALLINT NULL,
  mem_pct FLOAT NULL,
  disk_pct FLOAT NULL,
  uptime_s BIGINT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE KEY uq_servers_enrol (enrol_hash),
  UNIQUE KEY uq_servers_token (token_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS server_tags (
  server_id VARCHAR(36) NOT NULL,
  tag VARCHAR(30) NOT NULL,
  PRIMARY KEY (server_id, tag),
  INDEX idx_server_tags_tag (tag),
  CONSTRAINT fk_server_tags_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS server_metrics (
  server_id VARCHAR(36) NOT NULL,
  at DATETIME NOT NULL,
  load1 FLOAT NOT NULL,
  mem_pct FLOAT NOT NULL,
  disk_pct FLOAT NOT NULL,
  PRIMARY KEY (server_id, at),
  CONSTRAINT fk_server_metrics_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
