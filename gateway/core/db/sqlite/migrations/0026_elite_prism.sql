ALTER TABLE "thread_threads" ADD "language" text;
