#!/usr/bin/perl
# Reads a notice (the message on standard input) as Perl's Mail::DeliveryStatus::BounceParser
# does. Output: "perl bounce 1" or "perl bounce 0" (what is_bounce says), then for each report
# "perl <email> <std_reason> <smtp_code> <status>", "-" for a field it did not find.
use strict;
use warnings;
use Mail::DeliveryStatus::BounceParser;

local $/;
my $text = <STDIN>;
my $bounce = eval { Mail::DeliveryStatus::BounceParser->new($text) };
die "BounceParser failed: $@" unless $bounce;
print "perl bounce ", ($bounce->is_bounce ? 1 : 0), "\n";
for my $report ($bounce->reports) {
    my @fields = map { my $v = $report->get($_); defined $v && $v ne '' ? $v : '-' }
        qw(email std_reason smtp_code status);
    s/\s+/ /g for @fields;
    s/^ | $//g for @fields;
    print "perl @fields\n";
}
