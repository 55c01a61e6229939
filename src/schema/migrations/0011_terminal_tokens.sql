-- Single-use tokens that open a terminal in the browser.

CREATE TABLE IF NOT EXISTS terminal_tokens (
  token_hash CHAR(64) NOT NULL PRIMARY KEY,
  username VARCHAR(50) NOT NULL,
  server_name VARCHAR(40) NOT NULL,
  expires_at DATETIME NOT NULL,
  used_at DATETIME NULL,
  INDEX idx_terminal_tokens_expires (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
