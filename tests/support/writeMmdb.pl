#!/usr/bin/perl
# Writes a small GeoIP database (MaxMind DB format) for tests: every line of
# the input file is a network and its record, a plain UTF-8 string, separated
# by a tab. IPv4 networks live in the IPv4 part of an IPv6 tree. Usage:
#   writeMmdb.pl OUT.mmdb IN.txt
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
my ($out, $in) = @ARGV;
die "usage: $0 OUT.mmdb IN.txt\n" unless defined $in;
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => 'hx-test',
    languages => ['en'], description => { en => 'test' },
    map_key_type_callback => sub { 'utf8_string' },
    root_data_type => 'utf8_string', remove_reserved_networks => 0,
);
open my $lines, '<', $in or die "open $in: $!\n";
while (my $line = <$lines>) {
    chomp $line; next if $line eq '';
    my ($net, $value) = split /\t/, $line, 2;
    $tree->insert_network($net, defined $value ? $value : '');
}
close $lines;
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
