-- The certificate of each server that expires first.

ALTER TABLE servers
  ADD COLUMN IF NOT EXISTS cert_days_left INT NULL,
  ADD COLUMN IF NOT EXISTS cert_port SMALLINT UNSIGNED NULL;
