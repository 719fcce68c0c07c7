-- v6: Add facebook_uuid column to device table
ALTER TABLE pellix_device ADD COLUMN facebook_uuid uuid;
