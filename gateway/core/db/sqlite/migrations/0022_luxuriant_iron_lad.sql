ALTER TABLE "thread_threads" ADD "reactions_enabled" integer DEFAULT true NOT NULL;--> statement-breakpoint
ALTER TABLE "thread_threads" ADD "streaming_enabled" integer DEFAULT true NOT NULL;
