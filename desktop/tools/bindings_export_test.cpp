/*
 * Generates both halves of the bindings from the real console registration and searches the text
 * for exact fragments. One test covers the JavaScript: the order of commands and events and how
 * each kind of command hands back its result. The other covers the type declarations, a sample
 * fragment for each rule of type rendering.
 */
#include "desktop/tools/bindings_export.h"

#include <gtest/gtest.h>

namespace tolm::desktop::tools {
namespace {

TEST(BindingsExportTest, CommandsFollowTheRegistrationAndFallibleOnesResolveToAnEnvelope) {
  const std::string js = BindingsModule(console_bindings());
  // Commands in registration order.
  size_t last = 0;
  for (const char* name : {"async secretGet(key)", "async secretSet(key, value)", "async secretDelete(key)",
                           "async bootFailures()", "async retryBoot()", "async releaseDataDirLock()",
                           "async hostPorts()", "async supervisionState()", "async pendingUpdate()",
                           "async restartForUpdate()", "async systemPreconditionStatuses()",
                           "async repairSystemPrecondition(id)", "async windowChrome()"}) {
    // Each name has to start after the one before it, so a command that is present but out of
    // order fails too.
    const size_t at = js.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(js.find(R"(return { status: "ok", data: await invoke("secret_get", { key }) };)"), std::string::npos);
  // A fallible command without a result still awaits the call, then the comma expression gives
  // null as data.
  EXPECT_NE(js.find(R"(return { status: "ok", data: (await invoke("secret_set", { key, value }), null) };)"),
            std::string::npos);
  EXPECT_NE(js.find("if (e instanceof Error) throw e;"), std::string::npos);
  EXPECT_NE(js.find(R"(return await invoke("host_ports");)"), std::string::npos);
  EXPECT_NE(js.find(R"(await invoke("retry_boot");)"), std::string::npos);
  // Events by name.
  const size_t boot = js.find(R"(bootFailed: eventEntry("boot-failed"))");
  const size_t sup = js.find(R"(supervisionChanged: eventEntry("supervision-changed"))");
  const size_t upd = js.find(R"(updateReady: eventEntry("update-ready"))");
  // Only this one needs the check: npos is the largest size_t, so a missing boot or sup fails a
  // comparison below, while a missing upd would pass.
  ASSERT_NE(upd, std::string::npos);
  EXPECT_LT(boot, sup);
  EXPECT_LT(sup, upd);
}

TEST(BindingsExportTest, DeclarationsDescribeEveryType) {
  const std::string ts = BindingsDeclarations(console_bindings());
  for (const char* line :
       {"  logPath: string | null;\n", "  remedy: Remedy | null;\n", "  apiPort: number;\n",
        "  output: string[];\n", R"(  | { kind: "down"; sidecar: SidecarService })",
        R"(  | { kind: "healthy" })", "  releaseDataDirLock(): Promise<number[]>;\n",
        "  secretGet(key: string): Promise<Result<string | null, string>>;\n",
        "  repairSystemPrecondition(id: SystemPreconditionId): Promise<Result<null, string>>;\n",
        "/** Os ids. Estável em toda plataforma — ver o doc do módulo. */\n"}) {
    EXPECT_NE(ts.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tolm::desktop::tools
