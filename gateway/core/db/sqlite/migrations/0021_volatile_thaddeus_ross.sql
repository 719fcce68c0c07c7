ALTER TABLE "thread_transcript_entries" ADD "artifact_id" text;
