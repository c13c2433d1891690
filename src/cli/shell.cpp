#include "cli/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/settings.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/temp_dir.hpp"
#include "bridge/agent_bridge.hpp"
#include "cli/cli.hpp"
#include "cli/console.hpp"
#include "cli/demo.hpp"
#include "cli/reports.hpp"
#include "optical/frame_pictures.hpp"
#include "optical/optical_frame_codec.hpp"
#include "proofs/solvency_prover.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {
namespace {

// Runs one subcommand on the archive; reports are printed only after their
// archive work has returned.
struct Dispatch {
  ArchiveService& archive;
  const Settings& settings;
  Console& out;

  void operator()(const StatusCommand&) { print_status(out); }
  void operator()(const IngestCommand& c) { print_ingest(out, archive.add(c.payload)); }
  void operator()(const VerifyCommand&) {
    // An archive that outlives the run also holds its records against its
    // signed checkpoint and the tiles published with it.
    const ArchiveVerification verification = archive.verify(
        checkpoint_key(settings.log, settings.log_signing_seed_set, settings.log_verifier_key));
    const std::optional<CheckpointAgreement>& signed_tree = verification.signed_tree;
    print_verify(
        out, verify_lines(verification.audit, signed_tree ? &*signed_tree : nullptr,
                          archive.archive_directory().value_or(""), archive.tree_hashes_path()));
  }
  void operator()(const DedupStatsCommand&) { print_dedup_stats(out, archive.dedup_stats()); }
  void operator()(const ZkProveCommand& c) {
    const SolvencyProof proof = prove_solvency(c.reserve, settings.zk_prove_blinding,
                                               ZK_PROVE_SIBLING, std::string(c.statement));
    print_zk_prove(out, proof, verify_solvency(proof));
  }
  // The frames are printed as they are encoded instead of being listed first:
  // a long payload then costs one chunk's text and the console's buffer, and
  // its report leaves in pieces while the encoding goes on.
  //
  // With TALVENMAR_QR_IMAGE_DIR the frames are drawn into that directory
  // first: every refusal, and every failure to write them, comes before the
  // first line of the report.
  void operator()(const QrEncodeCommand& c) {
    if (settings.qr_image_dir) {
      write_frame_pictures(*settings.qr_image_dir, c.payload, c.chunk_size,
                           qr_draw_options(settings));
    }
    print_qr_header(out, frame_count(c.payload.size(), c.chunk_size));
    for_each_frame(c.payload, c.chunk_size,
                   [this](const OpticalFrame& frame) { print_qr_frame(out, frame); });
  }
  void operator()(const DemoCommand&) { run_demo(archive, settings, out); }
  void operator()(const McpCommand&) { run_agent_bridge(archive, 0, 1, settings); }
};

// The commands that append to the chronicle; the others only read it.
bool writes_chronicle(const Command& command) {
  return std::holds_alternative<IngestCommand>(command) ||
         std::holds_alternative<McpCommand>(command);
}

// The run's own temporary chronicle, or the archive directory's when one is
// set; the demonstration always runs on a temporary one. A partial record
// found at the end of the archive's log is reported on standard error.
MountedArchive mount_for(const Command& command, const Settings& settings) {
  if (!settings.archive_directory || std::holds_alternative<DemoCommand>(command)) {
    return mount_archive(settings.temp_dir, settings.log);
  }
  MountedArchive mounted =
      mount_archive_directory(*settings.archive_directory,
                              writes_chronicle(command) ? MountAccess::Write : MountAccess::Read,
                              settings.log, settings.checkpoint_interval);
  if (mounted.torn_tail) {
    write_all(2, torn_tail_warning(mounted.log->path(), *mounted.torn_tail) + "\n");
  }
  return mounted;
}

void run_command(const Cli& cli) {
  const Settings settings = load_settings();
  Console out;
  // No command means the demonstration. The command is visited in place: a
  // copy would copy its payload too.
  const Command demo = DemoCommand{};
  const Command& command = cli.command ? *cli.command : demo;
  ArchiveService archive(mount_for(command, settings),
                         derive_node_keys(settings.seeds, settings.machine));
  try {
    std::visit(Dispatch{archive, settings, out}, command);
    out.flush();
  } catch (...) {
    // A writer's run that fails (its answers or report cannot be written,
    // say) still publishes the records it appended.
    archive.finish();
    throw;
  }
  // A writer's run that ends normally leaves `checkpoint` exact.
  archive.finish();
}

// Signals that end the process remove the run's directory first. After these
// the process ends with status 128 + the signal number.
constexpr int STATUS_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// After these it takes the signal's default action: it is killed by the
// signal, dumping core where that is the default.
constexpr int DEFAULT_ACTION_SIGNALS[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                          SIGXCPU, SIGIO,   SIGPWR,  SIGABRT, SIGSEGV,   SIGBUS,
                                          SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};

extern "C" void end_on_signal(int signal_number) {
  remove_live_temp_dir_from_signal_handler();
  _exit(128 + signal_number);
}

// The handler was reset to the default action on entry, and the raised signal
// stays blocked until the handler returns.
extern "C" void clean_up_and_reraise(int signal_number) {
  remove_live_temp_dir_from_signal_handler();
  raise(signal_number);
}

// Installs `action` for `signal_number` unless the signal was ignored when the
// program started (a server started under nohup, say): that one stays ignored.
void install_unless_ignored(int signal_number, const struct sigaction& action) {
  struct sigaction inherited {};
  if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
    return;
  }
  sigaction(signal_number, &action, nullptr);
}

void install_signal_handlers() {
  // While one handler runs, every other handled signal waits: a second signal
  // cannot end the process while the first is still removing the directory.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (const int signal_number : STATUS_SIGNALS) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : DEFAULT_ACTION_SIGNALS) sigaddset(&action.sa_mask, signal_number);

  action.sa_handler = end_on_signal;
  for (const int signal_number : STATUS_SIGNALS) install_unless_ignored(signal_number, action);
  action.sa_handler = clean_up_and_reraise;
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : DEFAULT_ACTION_SIGNALS) {
    install_unless_ignored(signal_number, action);
  }
}

}  // namespace

int run_shell(int argc, char** argv) {
  // A closed pipe on standard output must surface as a failed write (EPIPE),
  // and a file-size limit reached by the log as a failed write (EFBIG), not
  // as the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const ParseOutcome parsed = parse_command_line(args);
  if (!parsed.cli) {
    // Help and argument errors: nothing has been created; a failed write of
    // the text changes nothing.
    write_all(parsed.to_stderr ? 2 : 1, parsed.text);
    return parsed.exit_status;
  }
  install_signal_handlers();
  // The engine is released (its directory removed) while the exception
  // unwinds, so the directory is gone before the message is written.
  try {
    run_command(*parsed.cli);
    return 0;
  } catch (const Error& error) {
    write_all(2, "Error: " + error.report() + "\n");
    return 1;
  } catch (const Fatal& fatal) {
    write_all(2, fatal.message + "\n");
    return 101;
  } catch (const std::exception& unexpected) {
    // Anything else (memory exhausted by an enormous bridge line, say) is a
    // broken invariant; catching it here still unwinds the engine, so the
    // directory goes with it.
    write_all(2, std::string(unexpected.what()) + "\n");
    return 101;
  }
}

}  // namespace talvenmar
