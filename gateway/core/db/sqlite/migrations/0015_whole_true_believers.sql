ALTER TABLE "authentication_accounts" ADD "refresh_token_expires_at" integer;
