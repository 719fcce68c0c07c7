ALTER TABLE "agent_mailbox" ADD "claimed_boot" text;--> statement-breakpoint
ALTER TABLE "agent_mailbox" ADD "claimed_pid" integer;
