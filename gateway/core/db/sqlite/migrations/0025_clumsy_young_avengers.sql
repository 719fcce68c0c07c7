ALTER TABLE "shared_outbox" ADD "dead_at" integer;
