-- Tables of the plant example (SQLite).
CREATE TABLE IF NOT EXISTS tank_level (tank TEXT, level REAL, quality INTEGER, quality_text TEXT, ts TEXT);
CREATE TABLE IF NOT EXISTS alarm (source TEXT, message TEXT, value REAL, quality_text TEXT, ts TEXT);
CREATE TABLE IF NOT EXISTS pump_event (pump TEXT, running INTEGER, speed REAL, ts TEXT);
CREATE TABLE IF NOT EXISTS pump_speed (pump TEXT, speed REAL, quality INTEGER, ts TEXT);
CREATE TABLE IF NOT EXISTS production (counter INTEGER, product TEXT, batch TEXT, shift TEXT, quality_text TEXT, ts TEXT);
CREATE TABLE IF NOT EXISTS line_event (state TEXT, shift TEXT, ts TEXT);
CREATE TABLE IF NOT EXISTS item_change (item TEXT, value TEXT, quality INTEGER, ts TEXT);
