#include "schema_fixture.hpp"

#include "store/store.hpp"

namespace testing_support {

// STOPGAP until the migrations land on this branch: the tables as the
// migrations leave them, restricted to what these tests touch. Replace the
// body with a run of `tavrion db migrate`.
void ApplySchema() {
  store::Db db = store::Open();
  const char* tables[] = {
      R"(CREATE TABLE IF NOT EXISTS users (
        id VARCHAR(36) NOT NULL PRIMARY KEY, username VARCHAR(50) NOT NULL UNIQUE,
        email VARCHAR(255) NOT NULL UNIQUE, password VARCHAR(255) NOT NULL,
        state ENUM('enable','disable') NOT NULL DEFAULT 'enable', totp VARCHAR(255) NULL,
        totp_failures INT NOT NULL DEFAULT 0, totp_locked_until DATETIME NULL,
        totp_last_step BIGINT NOT NULL DEFAULT 0,
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
        role ENUM('admin','operator','reader') NOT NULL DEFAULT 'reader',
        tag_scope VARCHAR(300) NOT NULL DEFAULT '', password_changed_at DATETIME NULL))",
      R"(CREATE TABLE IF NOT EXISTS audit_log (
        id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        actor VARCHAR(80) NOT NULL, ip VARCHAR(45) NOT NULL DEFAULT '', action VARCHAR(60) NOT NULL,
        target VARCHAR(120) NOT NULL DEFAULT '', detail VARCHAR(255) NOT NULL DEFAULT ''))",
      R"(CREATE TABLE IF NOT EXISTS accounts (
        id VARCHAR(36) NOT NULL PRIMARY KEY, username VARCHAR(32) NOT NULL UNIQUE,
        email VARCHAR(255) NOT NULL UNIQUE, password VARCHAR(255) NOT NULL,
        state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
        totp VARCHAR(255) NULL, totp_failures INT NOT NULL DEFAULT 0, totp_locked_until DATETIME NULL,
        totp_last_step BIGINT NOT NULL DEFAULT 0))",
      R"(CREATE TABLE IF NOT EXISTS account_operators (
        id VARCHAR(36) NOT NULL PRIMARY KEY, account_id VARCHAR(36) NOT NULL, name VARCHAR(32) NOT NULL,
        username VARCHAR(70) NOT NULL UNIQUE, state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
        totp VARCHAR(255) NULL, totp_failures INT NOT NULL DEFAULT 0, totp_locked_until DATETIME NULL,
        totp_last_step BIGINT NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        owner TINYINT(1) NOT NULL DEFAULT 0,
        FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE))",
      R"(CREATE TABLE IF NOT EXISTS operator_keys (
        id VARCHAR(36) NOT NULL PRIMARY KEY, user_id VARCHAR(36) NOT NULL, name VARCHAR(50) NOT NULL,
        public_key TEXT NOT NULL, fingerprint VARCHAR(80) NOT NULL,
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, last_used_at DATETIME NULL,
        UNIQUE KEY uq_operator_keys_fp (fingerprint), UNIQUE KEY uq_operator_keys_name (user_id, name),
        CONSTRAINT fk_operator_keys_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE))",
      R"(CREATE TABLE IF NOT EXISTS notifications (
        id VARCHAR(36) NOT NULL PRIMARY KEY, panel ENUM('admin','user') NOT NULL,
        username VARCHAR(50) NOT NULL, type VARCHAR(50) NOT NULL,
        severity ENUM('info','warning','danger') NOT NULL DEFAULT 'info', params TEXT NULL,
        link VARCHAR(255) NULL, read_at DATETIME NULL, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP))",
      R"(CREATE TABLE IF NOT EXISTS webhooks (
        id VARCHAR(36) NOT NULL PRIMARY KEY, name VARCHAR(100) NOT NULL UNIQUE, event_types TEXT NOT NULL,
        email VARCHAR(255) NULL, url VARCHAR(2000) NULL,
        http_method ENUM('GET','POST') NOT NULL DEFAULT 'POST',
        header1_key VARCHAR(100) NULL, header1_value VARCHAR(1000) NULL,
        header2_key VARCHAR(100) NULL, header2_value VARCHAR(1000) NULL,
        state ENUM('enable','disable') NOT NULL DEFAULT 'enable',
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, account_id VARCHAR(36) NULL,
        FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE))",
      R"(CREATE TABLE IF NOT EXISTS webhook_deliveries (
        id VARCHAR(36) NOT NULL PRIMARY KEY, webhook_id VARCHAR(36) NOT NULL,
        channel ENUM('http','email') NOT NULL, event_type VARCHAR(50) NOT NULL, payload TEXT NOT NULL,
        status ENUM('pending','delivered','failed') NOT NULL DEFAULT 'pending',
        attempts INT NOT NULL DEFAULT 0, next_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        last_error VARCHAR(500) NULL, response_code INT NULL,
        created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        FOREIGN KEY (webhook_id) REFERENCES webhooks (id) ON DELETE CASCADE))",
      R"(CREATE TABLE IF NOT EXISTS account_delivery_log (
        account_id VARCHAR(36) NOT NULL, day DATE NOT NULL, n INT NOT NULL DEFAULT 0,
        PRIMARY KEY (account_id, day), FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE))",
      R"(CREATE TABLE IF NOT EXISTS alert_settings (name VARCHAR(30) NOT NULL PRIMARY KEY, value DOUBLE NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS account_alert_settings (
        account_id VARCHAR(36) NOT NULL, name VARCHAR(40) NOT NULL, value DOUBLE NOT NULL,
        PRIMARY KEY (account_id, name), FOREIGN KEY (account_id) REFERENCES accounts (id) ON DELETE CASCADE))",
  };
  for (const char* t : tables) db.Exec(t);
}

}  // namespace testing_support
