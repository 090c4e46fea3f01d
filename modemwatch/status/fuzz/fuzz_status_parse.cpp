// Fuzzes every status answer parser with the same text, and checks that
// percents stay within 0-100 and every filled name is terminated within its
// field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status_parse.h"

namespace {

void check_terminated(const char *field, size_t size)
{
    if (strnlen(field, size) >= size)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str();

    int value = 0;
    if (parse_csq(t, &value)) {
        int percent = csq_status_percent(value);
        if (percent < 0 || percent > 100)
            abort();
        if (csq_reader_percent(value, &percent) && (percent < 0 || percent > 100))
            abort();
    }
    (void)parse_csq_answer(t, &value);
    (void)parse_cind_signal(t, &value);
    (void)parse_cfun(t, &value);
    (void)parse_cgact1(t, &value);

    CopsInfo cops{};
    if (parse_cops(t, &cops) == CopsResult::kName) {
        check_terminated(cops.name, sizeof cops.name);
        status_operator_name(cops.name, sizeof cops.name);
        check_terminated(cops.name, sizeof cops.name);
        reader_operator_name(cops.name, sizeof cops.name);
        check_terminated(cops.name, sizeof cops.name);
    }
    (void)cops_format_is_0_or_2(t);
    (void)operator_table_name(t);

    RegInfo reg{};
    (void)parse_reg(t, "+CGREG:", &reg);
    (void)parse_reg(t, "+CREG:", &reg);
    EratInfo erat{};
    if (parse_erat(t, &erat) && erat.text == nullptr)
        abort();
    (void)qcnr_service_type(t);
    SysinfoInfo sys{};
    if (parse_sysinfo(t, &sys) && sys.service_type != 0 && sys.service_type != 2)
        abort();

    char name[16];
    if (parse_atei_model(t, name, sizeof name))
        check_terminated(name, sizeof name);
    char model[kModelNameMax];
    if (parse_gmm(t, model, sizeof model) == GmmResult::kName)
        check_terminated(model, sizeof model);
    return 0;
}
