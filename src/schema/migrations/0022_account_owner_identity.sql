-- The operator row that stands for the account itself on the bastion.

ALTER TABLE account_operators ADD COLUMN IF NOT EXISTS owner TINYINT(1) NOT NULL DEFAULT 0;
