-- The local result store: one row per exam choice answer the engine files.
-- The engine sets WAL mode itself when it opens the file.
CREATE TABLE IF NOT EXISTS KS_XUANZE (
    sessionmode      INTEGER NOT NULL,  -- session kind at filing time (0x21 for an exam, choice)
    sessionid        INTEGER NOT NULL,  -- the data frame's session id, 0..255 (0 for queried records)
    devsn            INTEGER NOT NULL,  -- keypad serial number
    tihao            INTEGER NOT NULL,  -- question number, counted from 1
    MultiSelValueBit INTEGER NOT NULL   -- option mask, bit i = option i + 1
);
