-- Deliveries queued per account and day; it outlives the destinations so
-- the daily ceiling cannot be reset by re-creating them.

CREATE TABLE IF NOT EXISTS account_delivery_log (
  account_id VARCHAR(36) NOT NULL,
  day DATE NOT NULL,
  n INT NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, day),
  CONSTRAINT fk_account_delivery_log_account FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
