-- A vault database as the first schema wrote it: blocks carry the run they
-- were last used in, there are no jobs, key values, cleanup indexes or data
-- offsets yet.
CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, state integer not null);
CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, lastbackupid integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);
CREATE INDEX blocks_hash ON blocks (hash1, hash2);
CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
CREATE UNIQUE INDEX directories_path ON directories (path);
CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, type integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not null, backupjobid integer not null, deviceid integer not null, devicefileid integer not null, blockdata text);
CREATE INDEX files_directory ON files (directoryid);
CREATE INDEX files_device ON files (deviceid, devicefileid);
CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, deleteflag integer);
CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);
CREATE INDEX fileblocks_fileid ON fileblocks (fileid, idx);
CREATE INDEX fileblocks_blockid ON fileblocks (blockid);
INSERT INTO backups (backupid, startdate, state) VALUES (1, 1600000000, 1), (2, 1600604800, 1);
INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/data');
INSERT INTO chunks VALUES (1, 300, 0, 0);
INSERT INTO blocks VALUES (1, 11, 12, 1, 100, 1, 0), (2, 21, 22, 2, 100, 1, 100), (3, 31, 32, 9, 100, 1, 200);
INSERT INTO files VALUES (1, 1, 'a.txt', NULL, 300, 0, 1600000000, 1, 2000000000, 1, 7, 70, NULL);
INSERT INTO fileblocks VALUES (1, 1, 0), (1, 2, 1), (1, 3, 2);
PRAGMA user_version = 1;
