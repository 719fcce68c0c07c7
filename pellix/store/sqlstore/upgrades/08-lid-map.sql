-- v8: Add tables for LID<->JID mapping
CREATE TABLE pellix_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
