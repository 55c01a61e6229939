-- Actions asked for at a later time.

CREATE TABLE IF NOT EXISTS scheduled_actions (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  action VARCHAR(30) NOT NULL,
  param VARCHAR(100) NOT NULL DEFAULT '',
  names VARCHAR(2000) NOT NULL DEFAULT '',
  tag VARCHAR(40) NOT NULL DEFAULT '',
  run_at DATETIME NOT NULL,
  requested_by VARCHAR(80) NOT NULL,
  state ENUM('pending','done','failed','cancelled') NOT NULL DEFAULT 'pending',
  result VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_scheduled_due (state, run_at),
  INDEX idx_scheduled_by (requested_by)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
