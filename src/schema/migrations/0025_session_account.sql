-- The account whose device a session was opened on. It is kept after the
-- device goes, so the recording stays with that account.

ALTER TABLE bastion_sessions
  ADD COLUMN IF NOT EXISTS account_id VARCHAR(36) NULL,
  ADD INDEX IF NOT EXISTS idx_bastion_sessions_account (account_id);

UPDATE bastion_sessions b
  JOIN servers s ON s.name = b.server_name
SET b.account_id = s.account_id
WHERE b.account_id IS NULL AND s.account_id IS NOT NULL;
