DROP TABLE "thread_thread_clarifications";
