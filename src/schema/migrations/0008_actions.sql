-- Named actions handed to the agents, and what each agent accepts.

CREATE TABLE IF NOT EXISTS server_actions (
  id VARCHAR(36) NOT NULL PRIMARY KEY,
  server_id VARCHAR(36) NOT NULL,
  action VARCHAR(30) NOT NULL,
  param VARCHAR(100) NOT NULL DEFAULT '',
  requested_by VARCHAR(80) NOT NULL,
  state ENUM('pending','sent','done','failed','expired') NOT NULL DEFAULT 'pending',
  result VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  finished_at DATETIME NULL,
  INDEX idx_actions_server (server_id, state),
  INDEX idx_actions_created (created_at),
  CONSTRAINT fk_actions_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

ALTER TABLE servers ADD COLUMN IF NOT EXISTS capabilities VARCHAR(100) NOT NULL DEFAULT '';
