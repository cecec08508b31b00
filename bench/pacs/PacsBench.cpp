// Retrieval speed: our C-MOVE with its in-loop storage listener against
// DCMTK's movescu serving the storage itself (--port) and movescu with a
// separate storescp process; our C-GET against DCMTK's getscu; all on the
// same series from the same Orthanc. Then the cost of TLS: our C-GET from an
// Orthanc that speaks only TLS against the plain one. Then DICOMweb: our
// WADO-RS retrieval against our C-GET, curl fetching the same multipart body
// into one file (the transport's floor) and curl fetching each instance by
// its own request four at a time, taking turns round by round, with the CPU
// time of the client and of Orthanc, the load and the peak memory; a search
// of one patient by QIDO-RS against the same by C-FIND.
//
// tavrin_bench_pacs [IMAGES [RUNS [web]]]: "web" measures DICOMweb alone.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "pacs/DicomWeb.h"
#include "pacs/PacsCommands.h"
#include "platform/UserDefaults.h"
#include "tests/support/PacsServers.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the regular files directly in dir, without recursing. An unreadable folder counts 0,
// which fails every check except one expecting 0 files.
std::size_t countFiles(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

// Best and median of several timed runs, each into a fresh folder.
struct Figures {
  double best = 0, median = 0;
};

// once() runs one retrieval into dir and returns its seconds, or a negative
// value when it failed.
Figures measure(const char* label, int runs, std::size_t expectedFiles,
                const std::function<double(const std::string& dir)>& once) {
  // Each run writes into its own scratch folder. A run fails if it returns a negative time or
  // leaves a file count other than expectedFiles, and any failed run ends the process.
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    testsupport::ScratchDir dir("tavrin-bench-out");
    const double s = once(dir.path());
    const std::size_t files = countFiles(dir.path());
    if (s < 0 || files != expectedFiles) {
      std::fprintf(stderr, "%s: run %d failed (%zu of %zu files)\n", label, i, files, expectedFiles);
      std::exit(1);
    }
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  // After sorting, index size/2 is the true median for an odd count (index 2 of 5). For an even
  // count it is the upper of the two middle values.
  return {seconds.front(), seconds[seconds.size() / 2]};
}

// Starts the command with its output going to a shared log file, waits for it and returns its exit
// status.
int run(const std::vector<std::string>& argv) {
  testsupport::ServerProcess p;
  p.start(argv, "/tmp/tavrin-bench-tools.log");
  return p.wait();
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux, ru_maxrss is in kilobytes, so this gives MB. It is the peak over the whole process
  // so far, so a later reading is never lower than an earlier one.
  return usage.ru_maxrss / 1024.0;
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// CPU seconds of this process (all its threads) and of its waited-for children.
double clientCpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  // RUSAGE_CHILDREN covers only children that have been waited for. run() waits for each one, so
  // curl and sh are counted once they finish.
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// CPU seconds another process has used so far.
double processCpuSeconds(pid_t pid) {
  // If the process or its stat file is gone, this returns 0 CPU seconds.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[2048] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  // The fields after the command name (which may hold spaces) in ")".
  const char* rest = std::strrchr(text, ')');
  if (!got || !rest) return 0;
  unsigned long utime = 0, stime = 0;
  // After ") ", the fields are the state, five integers and five counters, then utime and stime in
  // clock ticks. Dividing by ticks per second gives seconds; for example, 250 ticks at 100 Hz is
  // 2.5 s.
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Ways of bringing the same series, measured taking turns round by round so
// that the load of a shared machine falls on all of them alike.
struct Contender {
  const char* label;
  // The number of files a successful fetch leaves in its folder: 1 for the single multipart body,
  // otherwise one per instance.
  std::size_t expectedFiles;
  // Returns only success; the caller does the timing, so every contender is timed the same way.
  std::function<bool(const std::string& dir)> once;
};

struct CpuFigures {
  double best = 0, median = 0;     // wall seconds
  double clientCpu = 0, serverCpu = 0;  // medians
};

// Runs every contender once per round, in order. For each run it samples wall time, client CPU and
// server CPU around the fetch alone. The file count is checked after the samples are taken, and
// any failure ends the process.
std::vector<CpuFigures> measureInTurn(const std::vector<Contender>& contenders, int runs, pid_t server) {
  std::vector<std::vector<double>> wall(contenders.size()), client(contenders.size()), served(contenders.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      testsupport::ScratchDir dir("tavrin-bench-out");
      const double cpu0 = clientCpuSeconds(), server0 = processCpuSeconds(server);
      const auto start = Clock::now();
      const bool ok = contenders[i].once(dir.path());
      wall[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      client[i].push_back(clientCpuSeconds() - cpu0);
      served[i].push_back(processCpuSeconds(server) - server0);
      const std::size_t files = countFiles(dir.path());
      if (!ok || files != contenders[i].expectedFiles) {
        std::fprintf(stderr, "%s: round %d failed (%zu of %zu files)\n", contenders[i].label, round, files,
                     contenders[i].expectedFiles);
        std::exit(1);
      }
    }
  }
  // Takes the vector by value, so sorting it leaves the per-round samples untouched.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<CpuFigures> out;
  for (std::size_t i = 0; i < contenders.size(); ++i)
    out.push_back({*std::min_element(wall[i].begin(), wall[i].end()), median(wall[i]), median(client[i]), median(served[i])});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any child is started, so every tool launched later inherits it.
  setenv("TCP_NODELAY", "1", 1);
  QCoreApplication app(argc, argv);
  // Positional arguments: the number of images (default 200), then the number of runs (default 5).
  const int images = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  testsupport::ScratchEnvironment env;
  // The toolkit's per-object progress dots would drown the figures.
  OFLog::getLogger("dcmtk.apps").setLogLevel(OFLogger::WARN_LOG_LEVEL);

  const unsigned int ourPort = testsupport::freeTcpPort();
  const unsigned int movescuPort = testsupport::freeTcpPort();
  const unsigned int storescpPort = testsupport::freeTcpPort();
  testsupport::PacsServerOptions options;
  // Each listener's AE title and port is registered in Orthanc, so C-MOVE can reach it as a
  // destination. The GETSCU entry gets a port that nothing listens on, because getscu receives
  // over its own association.
  options.peers = {{"TAVRIN_VIE", "127.0.0.1", ourPort},
                   {"MOVESCU", "127.0.0.1", movescuPort},
                   {"STORESCP", "127.0.0.1", storescpPort},
                   {"GETSCU", "127.0.0.1", testsupport::freeTcpPort()}};
  options.allowUnknownCallers = true;
  options.dicomWeb = true;
  testsupport::OrthancServer orthanc(options);

  testsupport::ScratchDir data("tavrin-bench-data");
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = "Bench^Series";
  recipe.images = images;
  recipe.columns = recipe.rows = 512;
  recipe.bitsStored = 16;
  recipe.studyInstanceUID = tools::makeUID();
  recipe.seriesInstanceUID = tools::makeUID();
  recipe.slice = [](int image, std::uint16_t* samples) {
    // The sample values wrap at 16 bits and change with the image index, so each slice differs.
    for (int i = 0; i < 512 * 512; ++i) samples[i] = static_cast<std::uint16_t>(image * 7 + i);
  };
  std::printf("loading %d images of 512x512x16 bit into Orthanc...\n", images);
  const auto files = tools::writeSyntheticSeries(recipe, data.path() + "/series");
  orthanc.load(files);
  // The payload in decimal MB used for every MB/s figure; for 200 images this is 200 × 512 × 512 ×
  // 2 / 1e6 ≈ 104.9 MB.
  const double megabytes = images * 512.0 * 512.0 * 2.0 / 1e6;

  testsupport::configureSettingsFor(orthanc, ourPort, /*queryModel=*/1, /*dimseTimeout=*/60);

  const auto n = static_cast<std::size_t>(images);
  // Series-level keys shared by movescu and getscu.
  const std::vector<std::string> keys = {"-k", "QueryRetrieveLevel=SERIES", "-k",
                                         "StudyInstanceUID=" + recipe.studyInstanceUID, "-k",
                                         "SeriesInstanceUID=" + recipe.seriesInstanceUID};
  // Returns -1 on failure, which measure treats as a failed run.
  auto timed = [](const std::function<bool()>& f) {
    const auto start = Clock::now();
    const bool ok = f();
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
  };
  // -aem names the destination that Orthanc sends to. With extra arguments, movescu receives and
  // stores the files itself into dir; without them, storescp does.
  auto movescu = [&](const std::string& destination, const std::vector<std::string>& extra, const std::string& dir) {
    std::vector<std::string> a = {"/usr/bin/movescu", "-S", "-aet", destination, "-aec", orthanc.aeTitle(),
                                  "-aem", destination};
    a.insert(a.end(), extra.begin(), extra.end());
    if (!extra.empty()) a.insert(a.end(), {"-od", dir});  // only when movescu stores itself
    a.insert(a.end(), keys.begin(), keys.end());
    a.push_back("127.0.0.1");
    a.push_back(std::to_string(orthanc.dicomPort()));
    return run(a) == 0;
  };

  // ---- DICOMweb ----
  pacs::Archive web;
  web.name = "Web";
  web.kind = pacs::ArchiveKind::DicomWeb;
  web.web.baseUrl = orthanc.dicomWebUrl();
  // Retrieves the series through the DICOMweb archive, configured on a fresh PacsCommands for each
  // call.
  const auto wado = [&](const std::string& dir) {
    pacs::PacsCommands commands;
    commands.setArchive(web);
    const auto outcome = commands.moveSeries(recipe.seriesInstanceUID, dir, recipe.studyInstanceUID, recipe.patientID, {});
    if (!outcome) std::fprintf(stderr, "tavrin WADO-RS: %s\n", outcome.message.c_str());
    return outcome.ok();
  };
  const auto cget = [&](const std::string& dir) {
    platform::UserDefaults::standard().setString("RetrieveMethod", "C-GET");
    pacs::PacsCommands commands;
    const auto outcome = commands.moveSeries(recipe.seriesInstanceUID, dir, recipe.studyInstanceUID, recipe.patientID, {});
    if (!outcome) std::fprintf(stderr, "tavrin C-GET: %s\n", outcome.message.c_str());
    return outcome.ok();
  };
  const std::string seriesPath = "/studies/" + recipe.studyInstanceUID + "/series/" + recipe.seriesInstanceUID;
  // transfer-syntax=* accepts the instances in whatever syntax Orthanc stores them.
  const std::string accept = "Accept: multipart/related; type=\"application/dicom\"; transfer-syntax=*";
  // The whole multipart answer lands in a single file, which is why this contender expects 1 file.
  const auto curlWhole = [&](const std::string& dir) {
    return run({"/usr/bin/curl", "-s", "-f", "-o", dir + "/body", "-H", accept, web.web.baseUrl + seriesPath}) == 0;
  };
  // Each instance by its own request, four at a time on reused connections:
  // what a client that lists the instances first and fetches them in
  // parallel could reach at best.
  testsupport::ScratchDir lists("tavrin-bench-lists");
  const std::string instanceList = lists.path() + "/instances.curl";
  {
    // Lists the series' instances with their SOP Instance UIDs and writes a curl config: one url
    // and one output per instance. @DIR@ stands in for the folder of each run.
    const auto answer = orthanc.http("GET", "/dicom-web" + seriesPath + "/instances?includefield=00080018");
    std::string config;
    for (const QJsonValue& v : QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).array()) {
      const std::string uid = pacs::dicomJsonText(v.toObject(), "00080018");
      config += "url = \"" + web.web.baseUrl + seriesPath + "/instances/" + uid + "\"\noutput = \"@DIR@/" + uid + "\"\n";
    }
    std::FILE* f = std::fopen(instanceList.c_str(), "w");
    std::fwrite(config.data(), 1, config.size(), f);
    std::fclose(f);
  }
  // sed puts each run's folder into the config, and curl reads it from stdin (-K -). Each instance
  // is saved under its UID, giving n files.
  const auto curlInstances = [&](const std::string& dir) {
    return run({"/bin/sh", "-c", "sed 's|@DIR@|" + dir + "|' " + instanceList +
                                     " | /usr/bin/curl -s -f --parallel --parallel-max 4 -H '" + accept + "' -K -"}) == 0;
  };
  {
    testsupport::ScratchDir warm("tavrin-bench-warm");
    // A warm-up retrieval before the measured rounds.
    wado(warm.path());
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double peakBefore = peakMegabytes();
  // The order matters: the ratios below read index 0 as our C-GET, 1 as WADO-RS and 2 as curl's
  // one body.
  const std::vector<Contender> contenders = {{"tavrin C-GET", n, cget},
                                             {"tavrin WADO-RS", n, wado},
                                             {"curl one body", 1, curlWhole},
                                             {"curl per instance x4", n, curlInstances}};
  // Orthanc's pid lets each round sample the server's CPU time from /proc.
  const auto webFigures = measureInTurn(contenders, runs, orthanc.process().pid());
  const double peakAfter = peakMegabytes();
  double loadAfter[3] = {0, 0, 0};
  getloadavg(loadAfter, 3);
  std::printf("\nWADO-RS of the same series, %d rounds taking turns (medians; CPU seconds of the client and of Orthanc):\n",
              runs);
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    const CpuFigures& f = webFigures[i];
    std::printf("  %-22s %6.3f s (best %6.3f)  client CPU %6.3f s  Orthanc CPU %6.3f s  %7.1f MB/s\n",
                contenders[i].label, f.median, f.best, f.clientCpu, f.serverCpu, megabytes / f.median);
  }
  // For example, a WADO-RS median of 1.2 s against 1.0 s for curl prints 1.20.
  std::printf("  ratio WADO-RS / curl one body:     %.2f (goal <= 1.2)\n", webFigures[1].median / webFigures[2].median);
  std::printf("  ratio WADO-RS / our C-GET:         %.2f (goal <= 1.0)\n", webFigures[1].median / webFigures[0].median);
  std::printf("  peak memory of this process before / after the WADO-RS runs: %.0f / %.0f MB\n", peakBefore, peakAfter);
  std::printf("  load average before / after: %.2f / %.2f (%ld processors)\n", load[0], loadAfter[0],
              sysconf(_SC_NPROCESSORS_ONLN));

  const auto search = [&](bool overWeb) {
    // The search writes no files, so it expects 0. A run succeeds only with an ok outcome and
    // exactly one patient found.
    return measure(overWeb ? "QIDO-RS" : "C-FIND", runs, 0, [&](const std::string&) {
      return timed([&] {
        pacs::PacsCommands commands;
        if (overWeb) commands.setArchive(web);
        const auto found = commands.findPatientsWithName("Bench^Series*", "", "CT");
        return commands.lastOutcome().ok() && found.size() == 1;
      });
    });
  };
  const Figures cfind = search(false);
  const Figures qido = search(true);
  std::printf("\nSearch of one patient (one series of %d images), %d runs each (best / median):\n", images, runs);
  std::printf("  %-22s %6.3f s / %6.3f s\n", "C-FIND", cfind.best, cfind.median);
  std::printf("  %-22s %6.3f s / %6.3f s\n", "QIDO-RS", qido.best, qido.median);
  // Restores C-MOVE, so that both the early "web" exit and the C-MOVE section below use it.
  platform::UserDefaults::standard().setString("RetrieveMethod", "C-MOVE");
  // "web": the DICOMweb figures alone.
  if (argc > 3 && std::string(argv[3]) == "web") return 0;

  // One warm-up of each, so Orthanc's cache is equally warm for all.
  {
    testsupport::ScratchDir warm("tavrin-bench-warm");
    // A C-MOVE warm-up, since the retrieve method was just set back to C-MOVE.
    pacs::PacsCommands().moveSeries(recipe.seriesInstanceUID, warm.path(), recipe.studyInstanceUID);
  }

  const Figures ours = measure("tavrin", runs, n, [&](const std::string& dir) {
    return timed([&] {
      pacs::PacsCommands commands;
      commands.moveSeries(recipe.seriesInstanceUID, dir, recipe.studyInstanceUID);
      if (!commands.lastOutcome()) std::fprintf(stderr, "tavrin: %s\n", commands.lastOutcome().message.c_str());
      return bool(commands.lastOutcome());
    });
  });
  // movescu listens on its own port, which is registered in Orthanc as MOVESCU.
  const Figures inLoop = measure("movescu --port", runs, n, [&](const std::string& dir) {
    return timed([&] { return movescu("MOVESCU", {"--port", std::to_string(movescuPort)}, dir); });
  });
  Figures separate;
  {
    // storescp writes into one folder per run: restart it per run.
    separate = measure("movescu + storescp", runs, n, [&](const std::string& dir) {
      testsupport::ServerProcess storescp;
      storescp.start({"/usr/bin/storescp", "-aet", "STORESCP", "-od", dir, std::to_string(storescpPort)}, "/tmp/tavrin-bench-storescp.log");
      // storescp is listening once it accepts a C-ECHO.
      for (int i = 0; i < 200; ++i) {
        if (run({"/usr/bin/echoscu", "-aec", "STORESCP", "127.0.0.1", std::to_string(storescpPort)}) == 0) break;
      }
      // Only the movescu call is timed; starting and stopping storescp fall outside the figure.
      const double s = timed([&] { return movescu("STORESCP", {}, dir); });
      storescp.stop();
      return s;
    });
  }

  std::printf("\nC-MOVE of %d images (%.1f MB) from Orthanc on loopback, %d runs each (best / median):\n", images,
              megabytes, runs);
  auto line = [&](const char* label, const Figures& f) {
    // The rate uses the median time, not the best.
    std::printf("  %-22s %6.3f s / %6.3f s   %7.1f MB/s\n", label, f.best, f.median, megabytes / f.median);
  };
  line("tavrin listener", ours);
  line("movescu --port", inLoop);
  line("movescu + storescp", separate);
  std::printf("  ratio tavrin / movescu --port:     %.2f (goal < 1.0)\n", ours.median / inLoop.median);
  std::printf("  ratio tavrin / movescu + storescp: %.2f\n", ours.median / separate.median);

  // ---- C-GET ----
  auto ourRetrieval = [&](const std::string& dir) {
    return timed([&] {
      pacs::PacsCommands commands;
      const auto outcome =
          commands.moveSeries(recipe.seriesInstanceUID, dir, recipe.studyInstanceUID, recipe.patientID, {});
      if (!outcome) std::fprintf(stderr, "tavrin: %s\n", outcome.message.c_str());
      return outcome.ok();
    });
  };
  platform::UserDefaults::standard().setString("RetrieveMethod", "C-GET");
  const Figures get = measure("tavrin C-GET", runs, n, ourRetrieval);
  const Figures getscu = measure("getscu", runs, n, [&](const std::string& dir) {
    return timed([&] {
      // getscu receives over its own association and stores into dir.
      std::vector<std::string> a = {"/usr/bin/getscu", "-S", "-aet", "GETSCU", "-aec", orthanc.aeTitle(), "-od", dir};
      a.insert(a.end(), keys.begin(), keys.end());
      a.push_back("127.0.0.1");
      a.push_back(std::to_string(orthanc.dicomPort()));
      return run(a) == 0;
    });
  });
  std::printf("\nC-GET of the same series, %d runs each (best / median):\n", runs);
  line("tavrin C-GET", get);
  line("getscu", getscu);
  std::printf("  ratio tavrin / getscu:             %.2f (goal <= 1.0)\n", get.median / getscu.median);

  // ---- the cost of TLS ----
  testsupport::ScratchDir pki("tavrin-bench-pki");
  const testsupport::TestCertificates certificates(pki.path());
  // The TLS server copies the plain options, with the same peers and ports, and adds the server
  // certificate.
  testsupport::PacsServerOptions tlsOptions = options;
  tlsOptions.tls = certificates.server;
  testsupport::OrthancServer secure(tlsOptions);
  std::printf("\nloading the series into an Orthanc that speaks only TLS...\n");
  secure.load(files);
  // Points our settings at the TLS server, keeping our listener port.
  testsupport::configureSettingsFor(secure, ourPort, /*queryModel=*/1, /*dimseTimeout=*/60);
  auto& d = platform::UserDefaults::standard();
  d.setBool("UseTLS", true);
  d.setString("TLSPrivateKeyFile", certificates.client.privateKey);
  d.setString("TLSCertificateFile", certificates.client.certificate);
  d.setString("TLSTrustedCertificatesFile", certificates.client.trustedCertificates);
  // These defaults persist, so every later retrieval in this process uses TLS with the client
  // certificate and verifies the peer.
  d.setBool("TLSVerifyPeer", true);
  {
    testsupport::ScratchDir warm("tavrin-bench-warm");
    // A warm-up over TLS, still using C-GET.
    ourRetrieval(warm.path());
  }
  const Figures getTls = measure("tavrin C-GET over TLS", runs, n, ourRetrieval);
  d.setString("RetrieveMethod", "C-MOVE");
  const Figures moveTls = measure("tavrin C-MOVE over TLS", runs, n, ourRetrieval);
  std::printf("\nThe cost of TLS, %d runs each (best / median):\n", runs);
  line("C-GET plain", get);
  line("C-GET over TLS", getTls);
  line("C-MOVE plain", ours);
  line("C-MOVE over TLS", moveTls);
  // Each ratio divides the TLS median by the plain median measured earlier in the same run.
  std::printf("  ratio C-GET TLS / plain:           %.2f\n", getTls.median / get.median);
  std::printf("  ratio C-MOVE TLS / plain:          %.2f\n", moveTls.median / ours.median);
  return 0;
}
