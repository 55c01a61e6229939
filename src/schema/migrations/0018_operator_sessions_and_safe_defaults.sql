-- The time of an operator's last password change; new operators and new
-- customer sessions start with the least rights (existing rows keep theirs).

ALTER TABLE users ADD COLUMN IF NOT EXISTS password_changed_at DATETIME NULL;

ALTER TABLE users ALTER COLUMN role SET DEFAULT 'reader';

ALTER TABLE portal_sessions ALTER COLUMN verified SET DEFAULT 0;
