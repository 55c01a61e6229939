-- Tokens also open the file manager or a read-only view of a live session.

ALTER TABLE terminal_tokens
  ADD COLUMN IF NOT EXISTS kind VARCHAR(10) NOT NULL DEFAULT 'terminal',
  ADD COLUMN IF NOT EXISTS session_id VARCHAR(36) NULL;
