-- The school-wide result store in PostgreSQL: one row per delivered record, from
-- every room's PC. Created on first use by the store (every statement may run
-- again); tallyctl export reads it.
CREATE TABLE IF NOT EXISTS tally_answer (
    record_uid      text PRIMARY KEY,       -- set on the PC when the record is delivered; a resend is ignored
    received_at     timestamptz NOT NULL,   -- when the PC delivered the record
    room            text NOT NULL,          -- the room's name ([TLV] Room= of Open.ini, else the host name)
    gateway         text NOT NULL,          -- the gateway's identifier as tallyctl shows it: "88-201128-1" (decimal)
    session_id      integer NOT NULL,       -- the session's identifier as the host gave it (0..65535)
    session_kind    integer NOT NULL,       -- the session's kind (the set-session mode, 0x00..0x2A)
    session_started timestamptz NOT NULL,   -- when this PC started that session: with room and session_id it names one session
    keypad          bigint NOT NULL,        -- the keypad's serial number
    keypad_id       text NOT NULL,          -- the keypad's whole identifier, written as gateway
    tlv_type        integer NOT NULL,       -- the record's type
    value           text NOT NULL,          -- the decoded value (as tallyctl shows it)
    question        integer                 -- question number from 1, null for types without one
);
CREATE INDEX IF NOT EXISTS tally_answer_session ON tally_answer (room, session_id, session_started);
