// Configure-time check: spdlog and fmt link together into an executable.
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

int main() {
    auto logger = spdlog::default_logger();
    logger->debug("{} {}", 1, fmt::format("{}", 2));
    return 0;
}
