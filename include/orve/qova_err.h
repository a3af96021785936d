/* qova_err.h - condition values: the status codes of the public programming interface.
 *
 * A condition value is a 32-bit word: bits 31..16 the facility number 0x0A9C, bit 15 set,
 * bits 14..3 the message number, bits 2..0 the severity (0 warning, 1 success, 2 error,
 * 3 informational, 4 severe). An odd value is a success; warnings are even, like errors.
 * Each message number has exactly one severity; the comment after each code gives both.
 *
 * This header holds the codes that internal reply values map to (rpvaluetoerror); the rest
 * of the public table joins it with the public interface. Usable from C and C++.
 */
#ifndef ORVE_QOVA_ERR_H
#define ORVE_QOVA_ERR_H

/* name, value, then the message number and severity */
#define ORVE__OK         0x0A9C801B /*   3 I */
#define ORVE__HOST       0x0A9C8082 /*  16 E */
#define ORVE__NDEL       0x0A9C808A /*  17 E */
#define ORVE__NO         0x0A9C8092 /*  18 E */
#define ORVE__AGN        0x0A9C809A /*  19 E */
#define ORVE__NOOP       0x0A9C80A2 /*  20 E */
#define ORVE__FCRT       0x0A9C80F2 /*  30 E */
#define ORVE__FOPN       0x0A9C80FA /*  31 E */
#define ORVE__EOF        0x0A9C8102 /*  32 E */
#define ORVE__TIME       0x0A9C811A /*  35 E */
#define ORVE__DONE       0x0A9C81E3 /*  60 I */
#define ORVE__DOK        0x0A9C81EB /*  61 I */
#define ORVE__NET        0x0A9C81FA /*  63 E */
#define ORVE__BHST       0x0A9C8202 /*  64 E */
#define ORVE__DHST       0x0A9C820A /*  65 E */
#define ORVE__NIO        0x0A9C8212 /*  66 E */
#define ORVE__NS         0x0A9C821A /*  67 E */
#define ORVE__FIO        0x0A9C8222 /*  68 E */
#define ORVE__LIO        0x0A9C822A /*  69 E */
#define ORVE__LOCK       0x0A9C8232 /*  70 E */
#define ORVE__HUH        0x0A9C823A /*  71 E */
#define ORVE__NCMD       0x0A9C8242 /*  72 E */
#define ORVE__PARM       0x0A9C824A /*  73 E */
#define ORVE__UCMD       0x0A9C8252 /*  74 E */
#define ORVE__PARSE      0x0A9C825A /*  75 E */
#define ORVE__MECH       0x0A9C8262 /*  76 E */
#define ORVE__BAD        0x0A9C826A /*  77 E */
#define ORVE__PROT       0x0A9C8272 /*  78 E */
#define ORVE__RPLY       0x0A9C827A /*  79 E */
#define ORVE__NAUTH      0x0A9C8282 /*  80 E */
#define ORVE__USER       0x0A9C828A /*  81 E */
#define ORVE__NOCHANNEL  0x0A9C82F2 /*  94 E */
#define ORVE__RPUNKNOWN  0x0A9C8542 /* 168 E */
#define ORVE__CONFLICT   0x0A9C858A /* 177 E */
#define ORVE__IVQUAL     0x0A9C8592 /* 178 E */
#define ORVE__IVKEYW     0x0A9C859A /* 179 E */
#define ORVE__IVQLOC     0x0A9C85A2 /* 180 E */
#define ORVE__IVVALU     0x0A9C85AA /* 181 E */
#define ORVE__MAXPARM    0x0A9C85B2 /* 182 E */
#define ORVE__ABSENT     0x0A9C85C0 /* 184 W */
#define ORVE__NEGATED    0x0A9C85C8 /* 185 W */
#define ORVE__LOCNEG     0x0A9C85D0 /* 186 W */
#define ORVE__INCOMPLETE 0x0A9C861A /* 195 E */
#define ORVE__DEFAULT    0x0A9C8641 /* 200 S */
#define ORVE__CONCAT     0x0A9C8649 /* 201 S */
#define ORVE__SIZE       0x0A9C8652 /* 202 E */
#define ORVE__LOCAL      0x0A9C865A /* 203 E */

#endif
