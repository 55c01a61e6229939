-- Customer accounts' own alert thresholds and notification destinations.

CREATE TABLE IF NOT EXISTS account_alert_settings (
  account_id VARCHAR(36) NOT NULL,
  name VARCHAR(40) NOT NULL,
  value DOUBLE NOT NULL,
  PRIMARY KEY (account_id, name),
  CONSTRAINT fk_account_alert_settings_account FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

ALTER TABLE webhooks ADD COLUMN IF NOT EXISTS account_id VARCHAR(36) NULL;

ALTER TABLE webhooks
  ADD CONSTRAINT fk_webhooks_account FOREIGN KEY IF NOT EXISTS (account_id)
  REFERENCES accounts (id) ON DELETE CASCADE;
