// What the listener sees for each command, event by event, with the command loop, the real transactions over
// real folders, the tar test unpacker and a stand-in for the download.

#include "handlers_support.hpp"
#include "peer/library/listing.hpp"
#include "support/operations_probe.hpp"

namespace vessiq::peer::testing {
namespace {

// With an empty `wait_for` the next command is sent straight away, without waiting for the effects
// of this one.
struct Step {
  PeerCommand command;
  std::string wait_for;  // an event to wait for before the next step
};

// `expected` is the complete trace after the library has been loaded, compared in order, so an
// extra event fails the case just as a missing one does. `check` runs after that comparison, when
// the tasks have settled, and looks at the folders.
struct TraceCase {
  std::string name;
  std::function<void(HandlersTest&, FakeDownload&)> setup;
  std::vector<Step> steps;
  std::vector<std::string> expected;  // "{root}" stands for the game's folder
  std::function<void(HandlersTest&)> check = [](HandlersTest&) {};
};

// The frame owns the context and both channel ends for the loop's whole life. The loop's result is
// dropped, so a case notices a failed loop only through missing events.
rt::Task<void> run_loop(PeerCtx ctx, EventSender tx, CommandReceiver commands, handlers::HandlerParts parts) {
  (void)co_await handlers::command_loop(ctx, tx, commands, std::move(parts));
}

// A failed listing is recorded as a test failure and gives an empty list, so the setup can carry
// on.
std::vector<db::GameFileDescription> listing(const fs::path& game_dir, const std::string& id) {
  auto files = library::list_game_files_blocking(id, game_dir);
  EXPECT_TRUE(files);
  return files ? *files : std::vector<db::GameFileDescription>{};
}

// A peer that offers "g" with the file list of the stand-in download's source folder.
void offer_from_source(HandlersTest& t, FakeDownload& download, const proto::SocketAddr& peer) {
  download.source = t.temp_ / "source";
  t.make_game("g", download.source);
  t.add_peer("p1", peer, "g", "20240101", listing(download.source, "g"));
}

// The file list is left empty here; LocalCopyWithoutPeers builds its command by hand to pass one.
commands::DownloadGameFiles download_command(std::string id) {
  return {std::move(id), {}, "Ann", "english"};
}

std::vector<TraceCase> cases() {
  // Where an install, uninstall or removal gets as far as registering its operation, the empty
  // ActiveOperationsChanged() comes before the closing Finished or Failed event. A listener that
  // reacts to the closing event therefore finds the game free again.
  return {
      {"Install",
       [](HandlersTest& t, FakeDownload&) { t.make_game("g"); },
       {{commands::InstallGame{"g", "Ann", "english"}, ""}},
       {"ActiveOperationsChanged(g:Installing)", "InstallGameBegin(g,Installing)", "LocalLibraryChanged(g)",
        "ActiveOperationsChanged()", "InstallGameFinished(g)"},
       [](HandlersTest& t) {
         // The archive holds "nobody" as the account name, so "Ann" can only have come from the
         // command.
         EXPECT_EQ(vessiq::testing::read_text(t.root() / "local" / "bin" / "game.exe"), "exe");
         EXPECT_EQ(vessiq::testing::read_text(t.root() / "local" / "account_name.txt"), "Ann");
       }},
      {"UpdateOverLocal",
       [](HandlersTest& t, FakeDownload&) {
         // The game is installed both before and after the update, so its summary stays the same
         // and the trace has no LocalLibraryChanged.
         t.make_game("g");
         t.make_installed("g", "old");
       },
       {{commands::InstallGame{"g", std::nullopt, std::nullopt}, ""}},
       {"ActiveOperationsChanged(g:Updating)", "InstallGameBegin(g,Updating)", "ActiveOperationsChanged()",
        "InstallGameFinished(g)"},
       [](HandlersTest& t) {
         // The old copy is replaced, not merged, so its marker file must be gone. Without an
         // account name in the command the archive's "nobody" stays.
         EXPECT_FALSE(fs::exists(t.root() / "local" / "who.txt"));
         EXPECT_EQ(vessiq::testing::read_text(t.root() / "local" / "account_name.txt"), "nobody");
         EXPECT_FALSE(fs::exists(t.root() / ".local.backup"));
       }},
      {"FailedTransaction",
       [](HandlersTest& t, FakeDownload&) {
         t.make_game("g");
         // Makes the unpacker refuse the archive, so the install fails after its operation was
         // registered and its begin event sent.
         t.unpacker_->fail_on = "a0.ovk";
       },
       {{commands::InstallGame{"g", "Ann", "english"}, ""}},
       {"ActiveOperationsChanged(g:Installing)", "InstallGameBegin(g,Installing)",
        "ActiveOperationsChanged()", "InstallGameFailed(g: test unpacker refused a0.ovk)"},
       [](HandlersTest& t) {
         // Neither a half-made copy nor the staging folder may remain after the failure.
         EXPECT_FALSE(fs::exists(t.root() / "local"));
         EXPECT_FALSE(fs::exists(t.root() / ".local.installing"));
       }},
      {"MissingVersionIni",
       [](HandlersTest& t, FakeDownload&) {
         t.make_game("g");
         // The install is refused before an operation is registered, so the trace holds the
         // failure alone, without a begin event or an ActiveOperationsChanged.
         fs::remove(t.root() / "version.ini");
       },
       {{commands::InstallGame{"g", "Ann", "english"}, ""}},
       {"InstallGameFailed(g: the game is not downloaded (version.ini is absent))"},
       [](HandlersTest& t) { EXPECT_FALSE(fs::exists(t.root() / "local")); }},
      {"CancelledDownload",
       [](HandlersTest& t, FakeDownload& download) {
         offer_from_source(t, download, t.sink().addr());
         download.mode = FakeDownload::Mode::WaitForCancel;
       },
       {{download_command("g"), "DownloadGameFilesBegin"}, {commands::CancelDownload{"g"}, ""}},
       {"ActiveOperationsChanged(g:Downloading)", "DownloadGameFilesBegin(g)", "ActiveOperationsChanged()"},
       [](HandlersTest& t) { EXPECT_FALSE(fs::exists(t.root())); }},
      {"FailedDownload",
       [](HandlersTest& t, FakeDownload& download) {
         offer_from_source(t, download, t.sink().addr());
         // Unlike a cancelled download, a failed one is reported after its operation is cleared,
         // and the event does not carry the transfer's error text.
         download.mode = FakeDownload::Mode::Fail;
       },
       {{download_command("g"), ""}},
       {"ActiveOperationsChanged(g:Downloading)", "DownloadGameFilesBegin(g)", "ActiveOperationsChanged()",
        "DownloadGameFilesFailed(g)"}},
      {"DownloadHandsOverToInstall",
       [](HandlersTest& t, FakeDownload& download) { offer_from_source(t, download, t.sink().addr()); },
       {{download_command("g"), ""}},
       {"ActiveOperationsChanged(g:Downloading)", "DownloadGameFilesBegin(g)",
        "ActiveOperationsChanged(g:Installing)", "DownloadGameFilesFinished(g)",
        "InstallGameBegin(g,Installing)", "LocalLibraryChanged(g)", "ActiveOperationsChanged()",
        "InstallGameFinished(g)"},
       [](HandlersTest& t) {
         // The account name given to the download command must survive the hand-over to the
         // install.
         EXPECT_EQ(vessiq::testing::read_text(t.root() / "local" / "account_name.txt"), "Ann");
       }},
      {"DownloadOfInstalledGameUpdates",
       [](HandlersTest& t, FakeDownload& download) {
         offer_from_source(t, download, t.sink().addr());
         // Only an installed copy is present at first, which turns the hand-over into Updating.
         // The download adds the game's own files, so the library changes here, unlike in
         // UpdateOverLocal.
         t.make_installed("g", "old");
       },
       {{download_command("g"), ""}},
       {"ActiveOperationsChanged(g:Downloading)", "DownloadGameFilesBegin(g)",
        "ActiveOperationsChanged(g:Updating)", "DownloadGameFilesFinished(g)", "InstallGameBegin(g,Updating)",
        "LocalLibraryChanged(g)", "ActiveOperationsChanged()", "InstallGameFinished(g)"}},
      {"LocalCopyWithoutPeers",
       [](HandlersTest& t, FakeDownload&) { t.make_game("g"); },
       {{commands::DownloadGameFiles{"g", {file("g", "g/a0.ovk", 512)}, "Ann", "english"}, ""}},
       {"DownloadGameFilesBegin(g)", "DownloadGameFilesFinished(g)", "ActiveOperationsChanged(g:Installing)",
        "InstallGameBegin(g,Installing)", "LocalLibraryChanged(g)", "ActiveOperationsChanged()",
        "InstallGameFinished(g)"}},
      {"Uninstall",
       [](HandlersTest& t, FakeDownload&) {
         t.make_game("g");
         t.make_installed("g", "old");
       },
       {{commands::UninstallGame{"g"}, ""}},
       {"ActiveOperationsChanged(g:Uninstalling)", "UninstallGameBegin(g)", "LocalLibraryChanged(g)",
        "ActiveOperationsChanged()", "UninstallGameFinished(g)"},
       [](HandlersTest& t) {
         EXPECT_FALSE(fs::exists(t.root() / "local"));
         // The archive survives an uninstall, so the game stays in the library and the trace says
         // LocalLibraryChanged(g) rather than an empty list.
         EXPECT_TRUE(fs::exists(t.root() / "a0.ovk"));
       }},
      {"Removal",
       [](HandlersTest& t, FakeDownload&) { t.make_game("g"); },
       {{commands::RemoveDownloadedGame{"g"}, ""}},
       {"ActiveOperationsChanged(g:RemovingDownload)", "RemoveDownloadedGameBegin(g)",
        "LocalLibraryChanged()", "ActiveOperationsChanged()", "RemoveDownloadedGameFinished(g)"},
       [](HandlersTest& t) { EXPECT_FALSE(fs::exists(t.root())); }},
      {"RefusedRemovalOfInstalledGame",
       [](HandlersTest& t, FakeDownload&) {
         t.make_game("g");
         // The local copy makes the removal fail after it has begun: the operation and begin event
         // are seen, then the failure with the path, and the downloaded files stay.
         t.make_installed("g", "old");
       },
       {{commands::RemoveDownloadedGame{"g"}, ""}},
       {"ActiveOperationsChanged(g:RemovingDownload)", "RemoveDownloadedGameBegin(g)",
        "ActiveOperationsChanged()",
        "RemoveDownloadedGameFailed(g: refusing to remove game root with local install: {root}/local)"},
       [](HandlersTest& t) { EXPECT_TRUE(fs::exists(t.root() / "a0.ovk")); }},
      {"RefusedWhileBusy",
       [](HandlersTest& t, FakeDownload& download) {
         offer_from_source(t, download, t.sink().addr());
         // The game is also downloaded and installed locally, so each command would have something
         // to work on and only the running operation stands in its way.
         t.make_game("g");
         t.make_installed("g", "old");
         // Writes the entry straight into the registry's map. Going through begin_operation would
         // publish an event, and nothing would end the operation either way.
         t.run([&]() -> rt::Task<void> {
           (*co_await OperationRegistryProbe::operations(*t.ctx_.operations).write())["g"] =
               OperationKind::Uninstalling;
         }());
       },
       {{commands::InstallGame{"g", "Ann", "english"}, ""},
        {commands::UninstallGame{"g"}, ""},
        {commands::RemoveDownloadedGame{"g"}, ""},
        {download_command("g"), ""}},
       {},
       [](HandlersTest& t) { EXPECT_EQ(vessiq::testing::read_text(t.root() / "local" / "who.txt"), "old"); }},
      {"RefusedOutsideCatalogue",
       [](HandlersTest& t, FakeDownload& download) {
         // "x" is on disk, installed and offered by a peer, so its absence from the catalogue is
         // the one thing left to refuse it. The three download commands each report a failure,
         // while install, uninstall and removal send no event.
         t.make_game("x");
         t.make_installed("x", "old");
         download.source = t.game_dir();
         t.add_peer("p1", t.sink().addr(), "x", "20240101", listing(t.game_dir(), "x"));
       },
       {{commands::GetGame{"x"}, ""},
        {commands::UpdateGame{"x"}, ""},
        {download_command("x"), ""},
        {commands::InstallGame{"x", "Ann", "english"}, ""},
        {commands::UninstallGame{"x"}, ""},
        {commands::RemoveDownloadedGame{"x"}, ""}},
       {"DownloadGameFilesFailed(x)", "DownloadGameFilesFailed(x)", "DownloadGameFilesFailed(x)"}},
  };
}

class TracesTest : public HandlersTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TracesTest, EventsInOrder) {
  const auto& trace = GetParam();
  // The setup comes before the snapshot and the first scan, so that what it creates counts as the
  // starting state and causes no event in the trace.
  trace.setup(*this, fake_);
  const auto before_x = install_test::snapshot_tree(root("x"));
  load_library();

  // The sender has to live until the end of the test, since the loop fails when its channel closes
  // before shutdown.
  auto [commands, receiver] = rt::unbounded_channel<PeerCommand>();
  handlers::HandlerParts parts{fake_.function()};
  rt::spawn(runtime_.executor(), run_loop(ctx_, tx_, std::move(receiver), parts));
  for (const auto& step : trace.steps) {
    ASSERT_TRUE(commands.send(step.command));
    if (!step.wait_for.empty())
      wait_for(step.wait_for);
  }
  // Serves as a marker: it is queued behind the case's commands, so its event shows that the loop
  // has reached them. Their work may still be running in tracked tasks, which settle then waits
  // for.
  ASSERT_TRUE(commands.send(commands::GetPeerCount{}));
  wait_for("PeerCountUpdated");
  ASSERT_TRUE(settle());

  auto events = take_events();
  // The marker's own event is not part of any expected trace.
  std::erase_if(events, [](const std::string& e) { return e.starts_with("PeerCountUpdated"); });
  auto expected = trace.expected;
  for (auto& e : expected)
    if (const auto at = e.find("{root}"); at != std::string::npos)
      e.replace(at, 6, root().string());
  EXPECT_EQ(events, expected);
  trace.check(*this);
  // Holds for all cases, but matters most for RefusedOutsideCatalogue, where six commands must
  // leave the folder of "x" untouched.
  EXPECT_EQ(install_test::snapshot_tree(root("x")), before_x);
  // Ends the command loop, which was spawned on the executor and not through the task tracker.
  ctx_.shutdown.cancel();
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Commands, TracesTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vessiq::peer::testing
