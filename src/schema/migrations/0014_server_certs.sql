-- Every certificate an agent saw on its server, one per port.

CREATE TABLE IF NOT EXISTS server_certs (
  server_id VARCHAR(36) NOT NULL,
  port SMALLINT UNSIGNED NOT NULL,
  not_after DATETIME NOT NULL,
  subject VARCHAR(200) NOT NULL DEFAULT '',
  issuer VARCHAR(200) NOT NULL DEFAULT '',
  self_signed TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, port),
  INDEX idx_server_certs_expiry (not_after),
  CONSTRAINT fk_server_certs_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
