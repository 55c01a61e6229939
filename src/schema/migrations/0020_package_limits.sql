-- Disk and operator limits of packages.

ALTER TABLE packages
  ADD COLUMN IF NOT EXISTS disk_mb INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS max_operators INT NOT NULL DEFAULT 0;
