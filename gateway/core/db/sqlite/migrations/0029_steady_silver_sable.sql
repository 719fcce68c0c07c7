-- A row stored by a history batch says so, so that the live copy of its message can take it over and count once,
-- whatever form of address the row holds and whichever version wrote it.
ALTER TABLE "gateway_messages" ADD "from_history" integer DEFAULT false NOT NULL;--> statement-breakpoint
-- Rows stored before: a history batch marks its rows delivered at their own time and leaves no event; a live
-- message's row carries the id its "channel.message_received" event gave it.
UPDATE "gateway_messages" SET "from_history" = true WHERE "direction" = 'RECEIVED' AND "delivered_at" IS NOT NULL AND "delivered_at" = "occurred_at" AND "id" NOT IN (SELECT json_extract("payload", '$.internalMessageId') FROM "shared_events" WHERE "name" = 'channel.message_received' AND json_extract("payload", '$.internalMessageId') IS NOT NULL);
