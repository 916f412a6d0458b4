// The identifier tables of the drivers that attach at isapnp: logical ids,
// then compatible ids, each with the driver's variant.

#include "dev/isa/isapnpvar.h"

namespace {

const struct isapnp_matchinfo ym_logic[] = {{"YMH0021", 0}};
const struct isapnp_matchinfo wss_logic[] = {{"AZT0001", 1}, {"CSC0000", 0}, {"CSC0100", 0}, {"CSCA800", 0}, {"ASB1611", 0}, {"ASB1622", 0}, {"@@@0001", 0}};
const struct isapnp_matchinfo wdc_logic[] = {{"AZT0000", 0}, {"AZT0500", 0}, {"OPT0007", 0}, {"ESS0002", 0}};
const struct isapnp_matchinfo wdc_compat[] = {{"PNP0600", 0}};
const struct isapnp_matchinfo tr_logic[] = {{"IBM0000", 0}, {"TCM3190", 0}};
const struct isapnp_matchinfo sb_logic[] = {{"ADS7150", 0}, {"ADS7180", 0}, {"AZT1002", 0}, {"AZT1003", 0}, {"AZT1008", 0}, {"AZT1016", 0}, {"CTL0001", 0}, {"CTL0031", 0}, {"CTL0041", 0}, {"CTL0042", 0}, {"CTL0043", 0}, {"CTL0044", 0}, {"CTL0045", 0}, {"OPT9250", 0}, {"@X@0001", 0}, {"@@@1001", 0}, {"@@@2001", 0}};
const struct isapnp_matchinfo sb_compat[] = {{"PNPB000", 0}, {"PNPB001", 0}, {"PNPB002", 0}, {"PNPB003", 0}};
const struct isapnp_matchinfo pcic_logic[] = {{"SCM0469", 0}, {"AEI0218", 0}};
const struct isapnp_matchinfo pcic_compat[] = {{"PNP0E00", 0}};
const struct isapnp_matchinfo ne_logic[] = {{"@@@1980", 0}};
const struct isapnp_matchinfo ne_compat[] = {{"PNP80D6", 0}};
const struct isapnp_matchinfo mpu_logic[] = {{"AZT0002", 0}, {"AZT2001", 0}, {"AZT2004", 0}, {"CSC0003", 0}};
const struct isapnp_matchinfo mpu_compat[] = {{"PNPB006", 0}};
const struct isapnp_matchinfo le_logic[] = {{"TKN0010", 0}, {"ATK1500", 0}, {"CSI2203", 0}, {"BUF0001", 0}};
const struct isapnp_matchinfo gus_logic[] = {{"GRV0000", 0}, {"GRV0003", 0}, {"GRV0004", 0}, {"GRV0011", 0}};
const struct isapnp_matchinfo joy_logic[] = {{"AZT0003", 0}, {"AZT3001", 0}, {"AZT3004", 0}, {"CSC0001", 0}, {"CSCA801", 0}, {"CTL7001", 0}, {"CTL7002", 0}, {"ESS0001", 0}, {"ESS0005", 0}, {"OPT0001", 0}, {"PNPB02F", 0}, {"ASB16FD", 0}};
const struct isapnp_matchinfo joy_compat[] = {{"PNPB02F", 0}};
const struct isapnp_matchinfo fmv_logic[] = {{"FUJ01C1", 0}, {"FUJ01D1", 0}};
const struct isapnp_matchinfo ess_logic[] = {{"ESS1868", 0}, {"ESS1869", 0}, {"ESS1878", 0}, {"ESS1879", 0}};
const struct isapnp_matchinfo esp_logic[] = {{"SLI4163", 0}};
const struct isapnp_matchinfo ep_logic[] = {{"TCM5051", 0}, {"TCM5090", 0}, {"TCM5091", 0}, {"TCM5094", 0}, {"TCM5095", 0}, {"TCM5098", 0}, {"FAR0002", 0}};
const struct isapnp_matchinfo ep_compat[] = {{"PNP80F8", 0}};
const struct isapnp_matchinfo cs_logic[] = {{"IBM1010", 0}};
const struct isapnp_matchinfo com_logic[] = {{"AZT4001", 0}, {"BDP3336", 0}, {"OZO8039", 0}, {"BRI1400", 0}, {"BRIB400", 0}, {"DAV0336", 0}, {"ROK0010", 0}, {"ROK3360", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0009", 0}, {"USR2070", 0}, {"USR3031", 0}, {"USR3090", 0}, {"USR9190", 0}, {"ZTIF761", 0}, {"CIR3000", 0}, {"MOT0000", 0}, {"SMM00C1", 0}, {"SUP1650", 0}, {"SUP2480", 0}, {"SUP2720", 0}, {"GVC0505", 0}, {"GVC000F", 0}, {"IOD0081", 0}};
const struct isapnp_matchinfo com_compat[] = {{"PNP0500", 0}, {"PNP0501", 0}};
const struct isapnp_matchinfo atppc_logic[] = {{"PNP0400", 0}, {"PNP0401", 0}};
const struct isapnp_matchinfo an_logic[] = {{"AOL0001", 0}};
const struct isapnp_matchinfo aic_logic[] = {{"ADP1520", 0}, {"ADP1502", 0}, {"ADP1505", 0}};
const struct isapnp_matchinfo aic_compat[] = {{"ADP1530", 0}};
const struct isapnp_matchinfo aha_logic[] = {{"ADP1542", 0}};
const struct isapnp_matchinfo aha_compat[] = {{"PNP00A0", 0}};

}  // namespace

const struct isapnp_devinfo isapnp_ym_devinfo = {ym_logic, 1, nullptr, 0};
const struct isapnp_devinfo isapnp_wss_devinfo = {wss_logic, 7, nullptr, 0};
const struct isapnp_devinfo isapnp_wdc_devinfo = {wdc_logic, 4, wdc_compat, 1};
const struct isapnp_devinfo isapnp_tr_devinfo = {tr_logic, 2, nullptr, 0};
const struct isapnp_devinfo isapnp_sb_devinfo = {sb_logic, 17, sb_compat, 4};
const struct isapnp_devinfo isapnp_pcic_devinfo = {pcic_logic, 2, pcic_compat, 1};
const struct isapnp_devinfo isapnp_ne_devinfo = {ne_logic, 1, ne_compat, 1};
const struct isapnp_devinfo isapnp_mpu_devinfo = {mpu_logic, 4, mpu_compat, 1};
const struct isapnp_devinfo isapnp_le_devinfo = {le_logic, 4, nullptr, 0};
const struct isapnp_devinfo isapnp_gus_devinfo = {gus_logic, 4, nullptr, 0};
const struct isapnp_devinfo isapnp_joy_devinfo = {joy_logic, 12, joy_compat, 1};
const struct isapnp_devinfo isapnp_fmv_devinfo = {fmv_logic, 2, nullptr, 0};
const struct isapnp_devinfo isapnp_ess_devinfo = {ess_logic, 4, nullptr, 0};
const struct isapnp_devinfo isapnp_esp_devinfo = {esp_logic, 1, nullptr, 0};
const struct isapnp_devinfo isapnp_ep_devinfo = {ep_logic, 7, ep_compat, 1};
const struct isapnp_devinfo isapnp_cs_devinfo = {cs_logic, 1, nullptr, 0};
const struct isapnp_devinfo isapnp_com_devinfo = {com_logic, 25, com_compat, 2};
const struct isapnp_devinfo isapnp_atppc_devinfo = {atppc_logic, 2, nullptr, 0};
const struct isapnp_devinfo isapnp_an_devinfo = {an_logic, 1, nullptr, 0};
const struct isapnp_devinfo isapnp_aic_devinfo = {aic_logic, 3, aic_compat, 1};
const struct isapnp_devinfo isapnp_aha_devinfo = {aha_logic, 1, aha_compat, 1};
