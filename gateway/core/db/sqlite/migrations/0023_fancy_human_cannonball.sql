ALTER TABLE "owner_onboardings" ADD "state" text;
