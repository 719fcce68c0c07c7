-- v5: Update account JID format
-- Device addresses were stored with an explicit agent of 0 ("123.0:4@..."); the per-device rows follow through
-- ON UPDATE CASCADE.
UPDATE pellix_device SET jid=REPLACE(jid, '.0', '');
