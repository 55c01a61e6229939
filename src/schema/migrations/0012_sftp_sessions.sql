-- File-transfer sessions are recorded beside the terminal ones.

ALTER TABLE bastion_sessions MODIFY via ENUM('ssh','web','sftp') NOT NULL DEFAULT 'ssh';
