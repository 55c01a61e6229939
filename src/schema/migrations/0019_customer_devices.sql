-- Customer devices: servers owned by an account, named "<account>.<device>".
-- New accounts manage their own devices (existing rows keep their role).

-- (With the binary collation that 0029 gives the names, so that this file
-- run again on a later schema changes nothing.)
ALTER TABLE servers MODIFY name VARCHAR(80) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;

ALTER TABLE servers ADD COLUMN IF NOT EXISTS account_id VARCHAR(36) NULL;

ALTER TABLE servers
  ADD CONSTRAINT fk_servers_account FOREIGN KEY IF NOT EXISTS (account_id)
  REFERENCES accounts (id) ON DELETE RESTRICT;

ALTER TABLE accounts MODIFY role ENUM('viewer','manager') NOT NULL DEFAULT 'manager';
