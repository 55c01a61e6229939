-- Days of measure history kept for an account's devices.

ALTER TABLE accounts ADD COLUMN IF NOT EXISTS retention_days INT NOT NULL DEFAULT 7;
