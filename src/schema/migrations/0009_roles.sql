-- Roles and tag scopes of the operators. Every operator that exists now
-- keeps the full rights it had: the role starts with the default 'admin'.

ALTER TABLE users
  ADD COLUMN IF NOT EXISTS role ENUM('admin','operator','reader') NOT NULL DEFAULT 'admin',
  ADD COLUMN IF NOT EXISTS tag_scope VARCHAR(300) NOT NULL DEFAULT '';
