-- Tables of the plant example (MariaDB).
DROP TABLE IF EXISTS tank_level, alarm, pump_event, pump_speed, production, line_event, item_change;
CREATE TABLE tank_level (tank VARCHAR(64), level DOUBLE, quality INTEGER, quality_text VARCHAR(64), ts DATETIME(3));
CREATE TABLE alarm (source VARCHAR(64), message VARCHAR(64), value DOUBLE, quality_text VARCHAR(64), ts DATETIME(3));
CREATE TABLE pump_event (pump VARCHAR(64), running SMALLINT, speed FLOAT, ts DATETIME(3));
CREATE TABLE pump_speed (pump VARCHAR(64), speed FLOAT, quality INTEGER, ts DATETIME(3));
CREATE TABLE production (counter INTEGER, product VARCHAR(64), batch VARCHAR(32), shift VARCHAR(8), quality_text VARCHAR(64), ts DATETIME(3));
CREATE TABLE line_event (state VARCHAR(16), shift VARCHAR(8), ts DATETIME(3));
CREATE TABLE item_change (item VARCHAR(64), value VARCHAR(64), quality INTEGER, ts DATETIME(3));
