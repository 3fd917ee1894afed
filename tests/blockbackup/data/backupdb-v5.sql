-- A vault database of schema version 5: runs have cleanup indexes and jobs,
-- blocks still carry the run they were last used in.
CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, state integer not null, cleanupindex integer null, backupjobid integer not null default 1);
CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, lastbackupid integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);
CREATE INDEX blocks_hash ON blocks (hash1, hash2);
CREATE INDEX blocks_chunkid ON blocks (chunkid);
CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
CREATE UNIQUE INDEX directories_path ON directories (path);
CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, type integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not null, backupjobid integer not null, deviceid integer not null, devicefileid integer not null, blockdata text, dataoffset integer null);
CREATE INDEX files_directory ON files (directoryid);
CREATE INDEX files_device ON files (deviceid, devicefileid);
CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, deleteflag integer);
CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);
CREATE INDEX fileblocks_fileid ON fileblocks (fileid, idx);
CREATE INDEX fileblocks_blockid ON fileblocks (blockid);
CREATE TABLE backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not null);
CREATE INDEX backupjobs_guid ON backupjobs (backupjobguid);
CREATE TABLE keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);
CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key);
INSERT INTO backupjobs (backupjobid, backupjobguid) VALUES (1, 'job-one'), (2, 'job-two');
INSERT INTO keyvalues (key, intvalue) VALUES ('gcoffset', 1234);
-- Run 1 has a cleanup index, run 2 none; there is no run 9.
INSERT INTO backups VALUES (1, 1600000000, 1, 2700, 1), (2, 1600604800, 1, NULL, 2);
INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/data');
INSERT INTO chunks VALUES (1, 300, 0, 0);
INSERT INTO blocks VALUES (1, 11, 12, 1, 100, 1, 0), (2, 21, 22, 2, 100, 1, 100), (3, 31, 32, 9, 100, 1, 200);
-- Live; removed after run 1 (next run 1 has 2700); after run 2 (no index:
-- from its start); after run 5 (no run 6).
INSERT INTO files VALUES
  (1, 1, 'live', NULL, 300, 0, 1600000000, 1, 2000000000, 1, 7, 70, NULL, 0),
  (2, 1, 'gone-a', NULL, 10, 0, 1600000000, 1, 0, 1, 7, 71, NULL, 0),
  (3, 1, 'gone-b', NULL, 10, 0, 1600000000, 1, 1, 2, 7, 72, NULL, 0),
  (4, 1, 'gone-c', NULL, 10, 0, 1600000000, 1, 5, 2, 7, 73, NULL, 0);
INSERT INTO fileblocks VALUES (1, 1, 0), (1, 2, 1), (1, 3, 2);
PRAGMA user_version = 5;
