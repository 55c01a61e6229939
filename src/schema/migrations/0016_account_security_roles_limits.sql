-- Second factor, role and package of customer accounts; the second-factor
-- state of their sessions (sessions open now count as verified); the device
-- limit of packages.

ALTER TABLE accounts
  ADD COLUMN IF NOT EXISTS totp VARCHAR(255) NULL,
  ADD COLUMN IF NOT EXISTS totp_failures INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS totp_locked_until DATETIME NULL,
  ADD COLUMN IF NOT EXISTS totp_last_step BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS role ENUM('viewer','manager') NOT NULL DEFAULT 'viewer',
  ADD COLUMN IF NOT EXISTS package_id VARCHAR(36) NULL;

ALTER TABLE portal_sessions ADD COLUMN IF NOT EXISTS verified TINYINT(1) NOT NULL DEFAULT 1;

ALTER TABLE packages ADD COLUMN IF NOT EXISTS max_servers INT NOT NULL DEFAULT 0;
