-- Alert episodes and the panel-wide thresholds.

ALTER TABLE servers
  ADD COLUMN IF NOT EXISTS failed_units VARCHAR(500) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS maintenance TINYINT(1) NOT NULL DEFAULT 0;

CREATE TABLE IF NOT EXISTS alerts (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  server_id VARCHAR(36) NOT NULL,
  kind VARCHAR(20) NOT NULL,
  severity ENUM('warning','danger') NOT NULL,
  detail VARCHAR(255) NOT NULL DEFAULT '',
  opened_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  resolved_at DATETIME NULL,
  INDEX idx_alerts_open (server_id, kind, resolved_at),
  INDEX idx_alerts_opened (opened_at),
  CONSTRAINT fk_alerts_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS alert_settings (
  name VARCHAR(30) NOT NULL PRIMARY KEY,
  value DOUBLE NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
