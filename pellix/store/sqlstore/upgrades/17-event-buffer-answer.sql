-- v17 (compatible with v8+): Remember how a message was answered once its buffered plaintext is dropped
ALTER TABLE pellix_event_buffer ADD COLUMN answer INTEGER NOT NULL DEFAULT 0;
