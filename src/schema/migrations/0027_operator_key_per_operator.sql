-- A key is unique within one operator of an account, no longer across the
-- whole table: two operators of different accounts may share one.

ALTER TABLE account_operator_keys
  ADD UNIQUE KEY IF NOT EXISTS uq_account_operator_keys_op_fp (operator_id, fingerprint),
  ADD INDEX IF NOT EXISTS idx_account_operator_keys_fp (fingerprint);

ALTER TABLE account_operator_keys DROP INDEX IF EXISTS uq_account_operator_keys_fp;
