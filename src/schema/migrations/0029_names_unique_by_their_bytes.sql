-- The names that identify a row are unique by their bytes, as they are
-- found: every lookup of such a name compares its bytes ("name = BINARY ?"),
-- while the unique keys compared by the tables' collation, which calls
-- "Gold", "gold" and "gold " one name. So "gold" was refused as existing
-- and then not found. A binary collation without padding compares exactly
-- the bytes the lookups compare. Rows stored under the old keys stay as
-- they are: this collation tells more names apart, never fewer, so no two
-- of them can meet. E-mail addresses keep the collation: an address is one
-- whatever its capitals.

ALTER TABLE packages MODIFY name VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE webhooks MODIFY name VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE users MODIFY username VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE accounts MODIFY username VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE account_operators
  MODIFY name VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  MODIFY username VARCHAR(70) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE servers MODIFY name VARCHAR(80) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE api_tokens MODIFY name VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
ALTER TABLE panel_cron MODIFY name VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL;
