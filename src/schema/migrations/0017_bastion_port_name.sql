-- The firewall port of the bastion is now named 'bastion'. The existing
-- names are read through a derived table: the statement may not read the
-- table it changes directly.

UPDATE firewall_ports SET name = 'bastion'
WHERE name = 'sshadmin'
  AND NOT EXISTS (SELECT 1 FROM (SELECT name FROM firewall_ports WHERE name = 'bastion') AS taken);
