-- The hourly roll-up of the disk use, one row per server and day: `hours`
-- lists the day's hours that have points, each as "hour:sum:count" (the
-- hour 0 to 23 in UTC, the sum of its points' disk_pct in its shortest
-- exact decimal form, their number), in hour order, separated by blanks.
-- The report handler and every deletion of points keep it with the points,
-- so that the disk forecast reads eight short rows a server instead of
-- every point of the week. Filled here from the points already stored; run
-- again it recounts every day to the same text.

CREATE TABLE IF NOT EXISTS server_disk_days (
  server_id VARCHAR(36) NOT NULL,
  day DATE NOT NULL,
  hours VARCHAR(1024) CHARACTER SET ascii NOT NULL,
  PRIMARY KEY (server_id, day),
  CONSTRAINT fk_server_disk_days_server FOREIGN KEY (server_id) REFERENCES servers (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO server_disk_days (server_id, day, hours)
SELECT server_id, d, GROUP_CONCAT(CONCAT(h, ':', CAST(s AS CHAR), ':', n) ORDER BY h SEPARATOR ' ')
FROM (SELECT server_id, DATE(at) AS d, HOUR(at) AS h, SUM(disk_pct) AS s, COUNT(*) AS n
      FROM server_metrics GROUP BY server_id, d, h) g
GROUP BY server_id, d
ON DUPLICATE KEY UPDATE hours = VALUES(hours);
