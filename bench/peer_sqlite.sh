#!/usr/bin/env bash
# The job of carreg's listing and color report done by sqlite3's shell:
# import RECORDS (one "brand;owner;color;number" line each), print every
# record as a record block, then the owners of QUERY's color in owner order
# (ties in entry order) and their record blocks. The output is byte for
# byte what carreg prints after its entry phase.
#
#   bench/peer_sqlite.sh RECORDS QUERY > OUT
set -euo pipefail
records=$1 query=$2
# RECORDS and QUERY are the benchmark's own path and word, free of quotes;
# the query reaches the SQL as a bound parameter.
sqlite3 -batch :memory: <<SQL
.separator ";" "\n"
CREATE TABLE car(brand TEXT, owner TEXT, color TEXT, number TEXT);
.import '$records' car
.parameter set @q '$query'
.headers off
CREATE TEMP VIEW block AS
  SELECT rowid AS r, owner, color,
         'Brand: ' || brand || char(10) || 'Owner: ' || owner || char(10) ||
         'Color: ' || color || char(10) || 'Number: ' || number || char(10) ||
         '-----------' AS text
  FROM car;
SELECT text FROM block ORDER BY r;
SELECT 'Color=';
SELECT 'Owners of cars:';
CREATE TEMP TABLE m AS SELECT r, owner, text FROM block WHERE color = @q;
SELECT (row_number() OVER (ORDER BY owner, r)) || '.' || owner FROM m ORDER BY owner, r;
SELECT '';
SELECT 'Cars of color ' || @q;
SELECT text FROM m ORDER BY owner, r;
SQL
