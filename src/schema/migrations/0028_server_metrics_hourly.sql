-- The hourly roll-up of the disk use: the sum and the number of the points
-- of each server in each hour, kept with the points by the report handler
-- and by every deletion of points, so that the disk forecast reads one row
-- an hour instead of every point. Filled here from the points already
-- stored; run again it recounts every hour to the same values.

CREATE TABLE IF NOT EXISTS server_metrics_hourly (
  server_id VARCHAR(36) NOT NULL,
  hour_at DATETIME NOT NULL,
  disk_sum DOUBLE NOT NULL,
  disk_points INT NOT NULL,
  PRIMARY KEY (server_id, hour_at),
  CONSTRAINT fk_server_metrics_hourly_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO server_metrics_hourly (server_id, hour_at, disk_sum, disk_points)
SELECT server_id, at - INTERVAL (MINUTE(at) * 60 + SECOND(at)) SECOND AS h, SUM(disk_pct), COUNT(*)
FROM server_metrics GROUP BY server_id, h
ON DUPLICATE KEY UPDATE disk_sum = VALUES(disk_sum), disk_points = VALUES(disk_points);
